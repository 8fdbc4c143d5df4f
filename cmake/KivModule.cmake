# kiv_module(NAME DIR <dir under src> [DEPS targets...])
# One static library per module: every .cpp of its folder (not of sub-folders that are modules of
# their own). A module whose folder has no sources yet is an INTERFACE library, so its dependants link.
# Every module is also recorded (name, folder, the kiv_ modules it depends on) for the layout test,
# which holds the includes to this graph: kiv_write_module_graph() writes the record.
function(kiv_module NAME)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  set(_kiv_deps "")
  foreach(_d ${M_DEPS})
    if(_d MATCHES "^kiv_")
      string(REGEX REPLACE "^kiv_" "" _d "${_d}")
      list(APPEND _kiv_deps ${_d})
    endif()
  endforeach()
  string(REPLACE ";" " " _kiv_deps "${_kiv_deps}")
  set_property(GLOBAL APPEND PROPERTY KIV_MODULE_GRAPH "${NAME} ${M_DIR} ${_kiv_deps}")
  file(GLOB _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${M_DIR}/*.cpp")
  if(_srcs)
    add_library(kiv_${NAME} STATIC ${_srcs})
    set_property(GLOBAL APPEND PROPERTY KIV_MODULE_LIBS kiv_${NAME})
    target_include_directories(kiv_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kiv_${NAME} PUBLIC kiv_options ${M_DEPS})
  else()
    add_library(kiv_${NAME} INTERFACE)
    target_include_directories(kiv_${NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kiv_${NAME} INTERFACE kiv_options ${M_DEPS})
  endif()
endfunction()

# One line per module: "name dir dep dep...".
function(kiv_write_module_graph FILE)
  get_property(_graph GLOBAL PROPERTY KIV_MODULE_GRAPH)
  string(REPLACE ";" "\n" _text "${_graph}")
  file(WRITE "${FILE}" "${_text}\n")
endfunction()

# kiv_test(NAME DIR <dir under tests> DEPS targets... [LABELS labels...])
# One GoogleTest executable per test folder; every *_test.cpp in it.
function(kiv_test NAME)
  cmake_parse_arguments(T "" "DIR" "DEPS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${T_DIR}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${NAME} ${_srcs})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${NAME} PRIVATE ${T_DEPS} kiv_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(${NAME} PRIVATE
    KIV_BINARY="$<TARGET_FILE:kiv>" KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${NAME} kiv)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Tests that use the shared MariaDB/Redis of the run (integration suites, and the cases of other
  # suites named after a server backend) never run at the same time: they share one database.
  set(_services "*MySQL*:*MariaDB*:*Mysql*:*Redis*")
  if("integration" IN_LIST T_LABELS)
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 RESOURCE_LOCK kiv_services)
  else()
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${_services}"
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
    gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${_services}"
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 RESOURCE_LOCK kiv_services)
  endif()
endfunction()
