-- An interface for the tests: once the input (started paused) is ready,
-- sets its variable ZEB_SEEK_VARIABLE ("position", or "time" in
-- microseconds) to ZEB_SEEK_VALUE, as VLC's interfaces seek, and plays on.
-- The input's state while paused (VLC 3's PAUSE_S).
local PAUSED = 3
local input
for _ = 1, 3000 do
  input = vlc.object.input()
  if input and vlc.var.get(input, "state") == PAUSED then
    break
  end
  vlc.misc.mwait(vlc.misc.mdate() + 10000)
end
if not input or vlc.var.get(input, "state") ~= PAUSED then
  vlc.msg.err("zeb_seek: the input never paused")
  vlc.misc.quit()
  return
end
local variable = os.getenv("ZEB_SEEK_VARIABLE")
local value = tonumber(os.getenv("ZEB_SEEK_VALUE"))
if variable == "time" then
  value = math.floor(value)
end
vlc.var.set(input, variable, value)
vlc.playlist.pause()
