-- An interface for the table of edges: once the input (started paused) is
-- open, prints the length VLC shows for it ("duration SECONDS", to the
-- microsecond) and plays it; quits when it has ended.
local PAUSED = 3 -- the input's state while paused (VLC 3's PAUSE_S)

local seen = false
local resumed = false
local idle = 0
-- A stream VLC refuses may come and go before it is seen.
while idle < 600 do
  local input = vlc.object.input()
  if input then
    seen = true
    if not resumed and vlc.var.get(input, "state") == PAUSED then
      local duration = vlc.input.item():duration()
      if duration and duration > 0 then
        io.stdout:write(string.format("duration %.6f\n", duration))
        io.stdout:flush()
      end
      vlc.playlist.pause()
      resumed = true
    end
  elseif seen then
    break
  else
    idle = idle + 1
  end
  vlc.misc.mwait(vlc.misc.mdate() + 5000)
end
vlc.misc.quit()
