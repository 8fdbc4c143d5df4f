# kiv_embed_tree(TARGET <lib> NAME <id> FUNCTION <C++ accessor in kiv::embed> DIR <folder>
#                [DEPENDS <targets or files that produce the folder>])
# Carries every file below DIR inside the executable: one assembler file with an .incbin per file
# (byte-exact, fast to build) and an index .cpp with the sorted path table, added to TARGET. Both
# are generated at build time (EmbedTreeGen.cmake), after whatever DEPENDS names, so a web app
# built earlier in the same build is embedded whole.
set(KIV_EMBED_GEN "${CMAKE_CURRENT_LIST_DIR}/EmbedTreeGen.cmake")

function(kiv_embed_tree)
  cmake_parse_arguments(E "" "TARGET;NAME;FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embed")
  set(_gen -DDIR=${E_DIR} -DNAME=${E_NAME} -DFUNCTION=${E_FUNCTION} -DOUT=${_out} -P ${KIV_EMBED_GEN})
  # Once now, so the sources exist for the first build.
  execute_process(COMMAND ${CMAKE_COMMAND} ${_gen})
  # The files present now (the glob is checked again at every build); a tree built by DEPENDS is
  # listed again when the command runs.
  file(GLOB_RECURSE _files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${E_DIR}/*")
  add_custom_command(
    OUTPUT "${_out}/${E_NAME}_tree.S" "${_out}/${E_NAME}_tree.cpp"
    COMMAND ${CMAKE_COMMAND} ${_gen}
    DEPENDS ${_files} ${E_DEPENDS} ${KIV_EMBED_GEN}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_custom_target(kiv_embed_${E_NAME} DEPENDS "${_out}/${E_NAME}_tree.S" "${_out}/${E_NAME}_tree.cpp")
  foreach(_d ${E_DEPENDS})
    if(TARGET ${_d})
      add_dependencies(kiv_embed_${E_NAME} ${_d})
    endif()
  endforeach()
  target_sources(${E_TARGET} PRIVATE "${_out}/${E_NAME}_tree.S" "${_out}/${E_NAME}_tree.cpp")
  add_dependencies(${E_TARGET} kiv_embed_${E_NAME})
endfunction()
