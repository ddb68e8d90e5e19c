# Writes an assembly file carrying the given files as a sorted table of lexmora_emb::CarriedFile.
#   -DOUTPUT=<file.S> -DPREFIX=<symbol prefix> -DFILES=<path|path|...> (empty entries are skipped)
# The symbol layout matches lexmora_emb::CarriedRecord (libs/lexmora_emb/include/lexmora_emb/carried.hpp).
set(_entries "")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(path IN LISTS FILES)
  if(path STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${path}" NAME)
  list(APPEND _entries "${name}*${path}")
endforeach()
list(SORT _entries COMPARE STRING)

set(_table "")
set(_blobs "")
set(_index 0)
foreach(entry IN LISTS _entries)
  string(FIND "${entry}" "*" _bar)
  string(SUBSTRING "${entry}" 0 ${_bar} name)
  math(EXPR _from "${_bar} + 1")
  string(SUBSTRING "${entry}" ${_from} -1 path)
  file(SHA256 "${path}" digest)
  string(REGEX REPLACE "(..)" "0x\\1," digest_bytes "${digest}")
  string(REGEX REPLACE ",$" "" digest_bytes "${digest_bytes}")
  if(name MATCHES "\\.so(\\..*)?$")
    set(exec 0)
  else()
    set(exec 1)
  endif()
  string(APPEND _table "  .quad ${PREFIX}_name_${_index}, ${PREFIX}_name_${_index}_end - ${PREFIX}_name_${_index}\n")
  string(APPEND _table "  .quad ${PREFIX}_data_${_index}, ${PREFIX}_data_${_index}_end - ${PREFIX}_data_${_index}\n")
  string(APPEND _table "  .byte ${digest_bytes}\n")
  string(APPEND _table "  .quad ${exec}\n")
  string(APPEND _blobs "${PREFIX}_name_${_index}:\n  .ascii \"${name}\"\n${PREFIX}_name_${_index}_end:\n")
  string(APPEND _blobs "  .balign 16\n${PREFIX}_data_${_index}:\n  .incbin \"${path}\"\n${PREFIX}_data_${_index}_end:\n")
  math(EXPR _index "${_index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new"
"  .section .data.rel.ro,\"aw\"
  .balign 8
  .globl ${PREFIX}_count
${PREFIX}_count:
  .quad ${_index}
  .globl ${PREFIX}_table
${PREFIX}_table:
${_table}
  .section .rodata
${_blobs}
  .section .note.GNU-stack,\"\",@progbits
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
