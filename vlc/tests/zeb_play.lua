-- An interface for the table of edges: prints the length VLC's playlist
-- shows for the item it plays ("duration SECONDS", in microseconds'
-- precision) and quits once playback has stopped.
local function wait(seconds)
  vlc.misc.mwait(vlc.misc.mdate() + seconds * 1000000)
end

local printed = false
local played = false
local idle = 0
while idle < 600 do
  local current = vlc.playlist.current()
  local item = current and current > 0 and vlc.playlist.get(current)
  if item and not printed and item.duration and item.duration > 0 then
    io.stdout:write(string.format("duration %.6f\n", item.duration))
    io.stdout:flush()
    printed = true
  end
  if vlc.playlist.status() == "stopped" then
    -- A stream VLC refuses may stop before it was ever seen playing.
    if played then
      break
    end
    idle = idle + 1
  else
    played = true
  end
  wait(0.005)
end
vlc.misc.quit()
