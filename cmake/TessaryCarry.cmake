# tessary_carry_files(<target> <prefix> <files...>)
#   Carries the files inside <target> as a table sorted by file name: the symbols <prefix>_table and
#   <prefix>_count, read with lexmora_emb::decode_table. The files may be generator expressions (build
#   outputs of other targets, looked up when the build is generated); empty entries are skipped. Names
#   matching "*.so" are marked as not executable, every other file as executable.
set(_tessary_carry_script "${CMAKE_CURRENT_LIST_DIR}/carry_table.cmake")

function(tessary_carry_files target prefix)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${prefix}.S")
  add_custom_command(OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${_out}" "-DPREFIX=${prefix}" "-DFILES=$<JOIN:${ARGN},|>"
            -P "${_tessary_carry_script}"
    DEPENDS "${_tessary_carry_script}" ${ARGN}
    COMMENT "Carrying ${prefix}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
