# kiv_web_app(<app> <OUT_VAR> <TARGET_VAR>)
# Builds web/<app> (npm ci when node_modules is missing or older than the lock file, then `npm run build -- --outDir DIR`) into
# ${CMAKE_BINARY_DIR}/web/<app> whenever one of its sources changed, and returns that folder and the
# target and stamp file that produce it. Leaves both empty when the app has no package.json or npm is missing (the
# placeholder page is embedded instead). npm ci needs the registry only on a fresh machine.
find_program(KIV_NPM npm)
option(KIV_BUILD_WEB "Build the web apps with npm as part of the build" ON)

function(kiv_web_app APP OUT_VAR TARGET_VAR)
  set(${OUT_VAR} "" PARENT_SCOPE)
  set(${TARGET_VAR} "" PARENT_SCOPE)
  set(_src "${PROJECT_SOURCE_DIR}/web/${APP}")
  if(NOT KIV_BUILD_WEB OR NOT KIV_NPM OR NOT EXISTS "${_src}/package.json")
    return()
  endif()
  set(_out "${CMAKE_BINARY_DIR}/web/${APP}")
  set(_stamp "${CMAKE_BINARY_DIR}/web/${APP}.stamp")
  file(GLOB_RECURSE _inputs CONFIGURE_DEPENDS
       "${_src}/src/*" "${_src}/public/*" "${_src}/index.html" "${_src}/*.config.*" "${_src}/tsconfig*.json")
  # The console's channel editor takes the widget's defaults from the widget's source.
  if(APP STREQUAL "console")
    list(APPEND _inputs "${PROJECT_SOURCE_DIR}/web/widget/src/config.ts")
  endif()
  add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_out}"
    # npm ci again when the lock file is newer than the installed tree (a merge added a package).
    COMMAND sh -c "[ node_modules/.package-lock.json -nt package-lock.json ] || ${KIV_NPM} ci --no-audit --no-fund"
    COMMAND ${KIV_NPM} run build --silent -- --outDir "${_out}" --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
    WORKING_DIRECTORY "${_src}"
    DEPENDS ${_inputs} "${_src}/package.json" "${_src}/package-lock.json"
    COMMENT "Building web/${APP}"
    VERBATIM)
  add_custom_target(kiv_webapp_${APP} DEPENDS "${_stamp}")
  set(${OUT_VAR} "${_out}" PARENT_SCOPE)
  set(${TARGET_VAR} kiv_webapp_${APP} "${_stamp}" PARENT_SCOPE)
endfunction()
