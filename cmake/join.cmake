# Joins the page's script pieces, in the order given, into the one script the page loads: each
# piece is a plain script fragment, so the result is their bytes end to end, nothing added.
# Written only when it changed, so an unchanged result does not embed the web files again.
string(REPLACE "," ";" PIECES "${PIECES}")
set(joined "")
foreach(piece ${PIECES})
  file(READ ${piece} text)
  string(APPEND joined "${text}")
endforeach()
file(WRITE ${OUT}.tmp "${joined}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
