# libobs and obs-frontend-api for the Windows OBS modules. The headers are the ones
# tools/windows-deps.sh unpacked from obs-studio's source package; the modules link import libraries
# made here from the lists of the functions they use (obs-windows/obs.def and obs-frontend-api.def),
# so that they bind to OBS's own obs.dll and obs-frontend-api.dll when OBS loads them. A function
# missing from a list fails the module's link, not OBS's load.
set(kv_obs_include ${KV_WINDOWS_DEPS}/include/obs)
if(NOT EXISTS ${kv_obs_include}/obs-module.h)
  message(WARNING "libobs's headers are missing in ${kv_obs_include} (tools/windows-deps.sh unpacks them): the OBS plug-ins are not built")
  return()
endif()
find_program(KV_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(KV_OBS_DEF_DIR ${CMAKE_CURRENT_LIST_DIR}/obs-windows)
set(kv_obs_import_libs "")
foreach(lib obs obs-frontend-api)
  set(implib ${PROJECT_BINARY_DIR}/obs-windows/lib${lib}.dll.a)
  add_custom_command(OUTPUT ${implib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/obs-windows
    COMMAND ${KV_DLLTOOL} --input-def ${KV_OBS_DEF_DIR}/${lib}.def --dllname ${lib}.dll --output-lib ${implib}
    DEPENDS ${KV_OBS_DEF_DIR}/${lib}.def
    COMMENT "Import library of ${lib}.dll")
  list(APPEND kv_obs_import_libs ${implib})
endforeach()
add_custom_target(kv_obs_import_libs DEPENDS ${kv_obs_import_libs})
# The headers alone (the test kit's own obs.dll is built with them), then with OBS's import libraries.
add_library(kv_obs_headers INTERFACE)
target_include_directories(kv_obs_headers SYSTEM INTERFACE ${kv_obs_include} ${KV_OBS_DEF_DIR}/include)
target_compile_options(kv_obs_headers INTERFACE "SHELL:-include ${KV_OBS_DEF_DIR}/obs-msvc-compat.h")
add_library(kv_obs_libs INTERFACE)
target_link_libraries(kv_obs_libs INTERFACE kv_obs_headers ${kv_obs_import_libs})
add_dependencies(kv_obs_libs kv_obs_import_libs)
