-- An interface for the tests: prints the media information VLC shows for
-- the playing item ("category|name|value" lines) once it has a stream's,
-- then quits.
for _ = 1, 500 do
  local item = vlc.input.item()
  if item then
    local lines = {}
    for category, facts in pairs(item:info()) do
      for name, value in pairs(facts) do
        lines[#lines + 1] = category .. "|" .. name .. "|" .. value
      end
    end
    if #lines > 0 then
      io.stdout:write(table.concat(lines, "\n") .. "\n")
      break
    end
  end
  vlc.misc.mwait(vlc.misc.mdate() + 20000)
end
io.stdout:flush()
vlc.misc.quit()
