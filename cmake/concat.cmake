# Concatenates the files in PIECES (a ;-list) into OUT, in order.
file(WRITE ${OUT} "")
foreach(piece IN LISTS PIECES)
  file(READ ${piece} text)
  file(APPEND ${OUT} "${text}\n")
endforeach()
