# Writes the assembler file and the index .cpp of one embedded tree (see EmbedTree.cmake).
# Run as: cmake -DDIR=... -DNAME=... -DFUNCTION=... -DOUT=... -P EmbedTreeGen.cmake
# The files are listed when this runs, so a tree produced by an earlier build step is complete. A
# digest of every file goes into the assembler file, so changed content re-assembles it.
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${DIR}/*")
set(_rels "")
foreach(_f ${_files})
  file(RELATIVE_PATH _r "${DIR}" "${_f}")
  list(APPEND _rels "${_r}")
endforeach()
list(SORT _rels)

set(_asm ".section .rodata\n")
set(_decl "")
set(_table "")
set(_digest "")
set(_i 0)
foreach(_r ${_rels})
  set(_sym "kiv_embed_${NAME}_${_i}")
  set(_abs "${DIR}/${_r}")
  file(SHA256 "${_abs}" _h)
  string(APPEND _digest "# ${_h} ${_r}\n")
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
  set(_body "const Tree& ${FUNCTION}() {\n  static const Tree tree;\n  return tree;\n}\n")
else()
  set(_body "namespace {\nconst File kFiles[] = {\n${_table}};\n}  // namespace\n\n"
            "const Tree& ${FUNCTION}() {\n  static const Tree tree{std::span<const File>(kFiles)};\n"
            "  return tree;\n}\n")
endif()
set(_cpp "// Generated from ${DIR}; do not edit.\n#include \"web/embed.h\"\n\n${_decl}\n"
         "namespace kiv::embed {\n\n${_body}\n}  // namespace kiv::embed\n")

file(MAKE_DIRECTORY "${OUT}")
# Rewritten only when the content changes, so an unchanged tree rebuilds nothing.
file(CONFIGURE OUTPUT "${OUT}/${NAME}_tree.S" CONTENT "${_digest}${_asm}" @ONLY)
file(CONFIGURE OUTPUT "${OUT}/${NAME}_tree.cpp" CONTENT "${_cpp}" @ONLY)
