-- An interface for the tests: prints the media information VLC shows for
-- the item it plays ("category|name|value" lines) once a stream's codec is
-- among it, then quits. Run with --start-paused, so that the item stays
-- open however late this starts.
local function codec_shown(info)
  for _, facts in pairs(info) do
    if facts["Codec"] then
      return true
    end
  end
  return false
end

for _ = 1, 1500 do
  local item = vlc.input.item()
  if item and codec_shown(item:info()) then
    local lines = {}
    for category, facts in pairs(item:info()) do
      for name, value in pairs(facts) do
        lines[#lines + 1] = category .. "|" .. name .. "|" .. value
      end
    end
    io.stdout:write(table.concat(lines, "\n") .. "\n")
    break
  end
  vlc.misc.mwait(vlc.misc.mdate() + 20000)
end
io.stdout:flush()
vlc.misc.quit()
