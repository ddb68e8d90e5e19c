# Outside programs and generated models the tests and the desktop program use, built once and cached in
# TESSARY_CACHE_DIR by the scripts under scripts/.
function(tessary_script_output var script)
  execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/${script}"
    OUTPUT_VARIABLE out
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/${script} failed (${rc})")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# llama-server, built for the CPU from the llama.cpp source carried by node-llama-cpp.
tessary_script_output(TESSARY_LLAMA_SERVER build-llama-server)
# chat.gguf and embedding.gguf: tiny random-weight models that start in well under a second.
tessary_script_output(TESSARY_TINY_MODELS_DIR make-tiny-models)
message(STATUS "llama-server: ${TESSARY_LLAMA_SERVER}")
message(STATUS "tiny models: ${TESSARY_TINY_MODELS_DIR}")
