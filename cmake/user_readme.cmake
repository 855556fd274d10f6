# The README of the release archives: the checkout's, without the section on
# building from source, which names scripts and docs/DEVELOPING.md that the
# archive does not hold. t2p_user_readme(<source README> <output file>).
function(t2p_user_readme source output)
  file(READ ${source} text)
  string(FIND "${text}" "\n## Building from source\n" from)
  if(from GREATER -1)
    string(SUBSTRING "${text}" ${from} -1 rest)
    # The section ends where the next one starts.
    string(SUBSTRING "${rest}" 1 -1 after)
    string(FIND "${after}" "\n## " next)
    string(SUBSTRING "${text}" 0 ${from} head)
    if(next GREATER -1)
      string(SUBSTRING "${after}" ${next} -1 tail)
    else()
      set(tail "\n")
    endif()
    set(text "${head}${tail}")
  endif()
  file(WRITE ${output} "${text}")
endfunction()
