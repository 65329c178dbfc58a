# Writes ROOT/dir<d>/file<f>.txt, 40 directories of 100 files of a few
# bytes each, afresh.
file(REMOVE_RECURSE "${ROOT}")
foreach(d RANGE 39)
  foreach(f RANGE 99)
    file(WRITE "${ROOT}/dir${d}/file${f}.txt" "${d}.${f}\n")
  endforeach()
endforeach()
