# kiv_embed_tree(TARGET <lib> NAME <id> FUNCTION <C++ accessor in kiv::embed> DIR <folder>)
# Carries every file below DIR inside the executable: one assembler file with an .incbin per file
# (byte-exact, fast to build) and an index .cpp with the sorted path table, added to TARGET.
function(kiv_embed_tree)
  cmake_parse_arguments(E "" "TARGET;NAME;FUNCTION;DIR" "" ${ARGN})
  file(GLOB_RECURSE _files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${E_DIR}/*")
  set(_rels "")
  foreach(_f ${_files})
    file(RELATIVE_PATH _r "${E_DIR}" "${_f}")
    list(APPEND _rels "${_r}")
  endforeach()
  list(SORT _rels)

  set(_asm ".section .rodata\n")
  set(_decl "")
  set(_table "")
  set(_i 0)
  foreach(_r ${_rels})
    set(_sym "kiv_embed_${E_NAME}_${_i}")
    set(_abs "${E_DIR}/${_r}")
    string(REPLACE "\\" "\\\\" _absq "${_abs}")
    string(REPLACE "\"" "\\\"" _absq "${_absq}")
    string(REPLACE "\\" "\\\\" _relq "${_r}")
    string(REPLACE "\"" "\\\"" _relq "${_relq}")
    string(APPEND _asm ".balign 16\n.global ${_sym}\n.hidden ${_sym}\n${_sym}:\n"
                       ".incbin \"${_absq}\"\n.global ${_sym}_end\n.hidden ${_sym}_end\n${_sym}_end:\n"
                       ".byte 0\n")
    string(APPEND _decl "extern \"C\" const char ${_sym}[];\nextern \"C\" const char ${_sym}_end[];\n")
    string(APPEND _table "    {\"${_relq}\", std::string_view(${_sym}, size_t(${_sym}_end - ${_sym}))},\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  string(APPEND _asm ".section .note.GNU-stack,\"\",@progbits\n")
  if(_i EQUAL 0)
    set(_body "const Tree& ${E_FUNCTION}() {\n  static const Tree tree;\n  return tree;\n}\n")
  else()
    set(_body "namespace {\nconst File kFiles[] = {\n${_table}};\n}  // namespace\n\n"
              "const Tree& ${E_FUNCTION}() {\n  static const Tree tree{std::span<const File>(kFiles)};\n"
              "  return tree;\n}\n")
  endif()
  set(_cpp "// Generated from ${E_DIR}; do not edit.\n#include \"web/embed.h\"\n\n${_decl}\n"
           "namespace kiv::embed {\n\n${_body}\n}  // namespace kiv::embed\n")

  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embed")
  file(MAKE_DIRECTORY "${_out}")
  # Rewritten only when the content changes, so an unchanged tree does not rebuild.
  file(CONFIGURE OUTPUT "${_out}/${E_NAME}_tree.S" CONTENT "${_asm}" @ONLY)
  file(CONFIGURE OUTPUT "${_out}/${E_NAME}_tree.cpp" CONTENT "${_cpp}" @ONLY)
  set(_deps "")
  foreach(_r ${_rels})
    list(APPEND _deps "${E_DIR}/${_r}")
  endforeach()
  set_source_files_properties("${_out}/${E_NAME}_tree.S" PROPERTIES OBJECT_DEPENDS "${_deps}")
  target_sources(${E_TARGET} PRIVATE "${_out}/${E_NAME}_tree.S" "${_out}/${E_NAME}_tree.cpp")
endfunction()
