# The Windows adapters alone, cross-compiled with mingw-w64, and the smoke programs that drive
# them under Wine (scripts/wine-smoke). The full program's libraries (Qt, ICU, libcurl, ...) are
# not built for Windows here; the adapters' headers only name header-only parts of nlohmann-json
# and ICU's type declarations, which are taken from the build machine's headers.

set(QUILLMERE_HOST_INCLUDE "/usr/include" CACHE PATH
    "The build machine's library headers (nlohmann-json, ICU) that the adapters' headers name")
set(quillmere_host_include "${CMAKE_BINARY_DIR}/host-include")
file(MAKE_DIRECTORY "${quillmere_host_include}")
foreach(dir nlohmann unicode)
  if(NOT EXISTS "${QUILLMERE_HOST_INCLUDE}/${dir}")
    message(FATAL_ERROR "${QUILLMERE_HOST_INCLUDE}/${dir} is missing (nlohmann-json3-dev, libicu-dev)")
  endif()
  file(CREATE_LINK "${QUILLMERE_HOST_INCLUDE}/${dir}" "${quillmere_host_include}/${dir}" SYMBOLIC)
endforeach()

# The other libraries' headers, for compiling (not linking) the shared code for Windows below.
set(quillmere_library_include "${CMAKE_BINARY_DIR}/library-include")
file(MAKE_DIRECTORY "${quillmere_library_include}")
foreach(entry fmt re2 sodium sodium.h zip.h zipconf.h httplib.h x86_64-linux-gnu/curl)
  get_filename_component(name "${entry}" NAME)
  if(NOT EXISTS "${QUILLMERE_HOST_INCLUDE}/${entry}")
    message(FATAL_ERROR "${QUILLMERE_HOST_INCLUDE}/${entry} is missing (the libraries' -dev packages)")
  endif()
  file(CREATE_LINK "${QUILLMERE_HOST_INCLUDE}/${entry}" "${quillmere_library_include}/${name}" SYMBOLIC)
endforeach()

# Every adapter of every package, but those that are Qt code (built with the full program only),
# and the shared pieces they use that need no library.
file(GLOB quillmere_windows_sources CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/src/*/windows/*.cpp" "${PROJECT_SOURCE_DIR}/src/app/ui/windows/*.cpp")
list(FILTER quillmere_windows_sources EXCLUDE REGEX
     "/app/ui/windows/(quit_signals|display_flush|local_channel)\\.cpp$|/capture/windows/permission\\.cpp$")
add_library(quillmere_windows STATIC
  ${quillmere_windows_sources}
  src/base/cancel.cpp
  src/base/clock.cpp
  src/base/utf8.cpp
  src/activity/layout_language.cpp
  src/capture/win32_clipboard.cpp
  src/capture/win32_keys.cpp
  src/capture/win32_rules.cpp
  src/localize/substitute.cpp
  # The catalogs need ICU, which is not cross-built: here a text is its key.
  tests/windows/catalog_keys.cpp
  # ICU's case mapping likewise: lower case from the system.
  tests/windows/text_case.cpp
)
target_include_directories(quillmere_windows PUBLIC "${PROJECT_SOURCE_DIR}/src")
target_include_directories(quillmere_windows SYSTEM PUBLIC "${quillmere_host_include}")
target_compile_definitions(quillmere_windows PUBLIC
  QUILLMERE_VERSION="${QUILLMERE_VERSION}" QUILLMERE_BUILD="${QUILLMERE_BUILD}" UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                           NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(quillmere_windows PUBLIC user32 gdi32 advapi32 ole32 oleaut32 oleacc uuid
                      ws2_32 shell32 imm32 shcore)

# One smoke program per tests/windows/*_smoke.cpp, self-contained executables.
file(GLOB quillmere_smoke_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/windows/*_smoke.cpp")
foreach(source ${quillmere_smoke_sources})
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_link_libraries(${name} PRIVATE quillmere_windows)
  # GCC 12's static libstdc++ for mingw defines type_info's operator== out of line while C++23
  # code emits its inline copy as well (GCC bug 110572): a program that pulls in libstdc++'s RTTI
  # (std::thread, filesystem errors) sees two definitions of the same comparison.
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition)
endforeach()

# The indicator's thread and animation around the sparkle window; its star is drawn with Qt, so
# that smoke program draws a plain one of its own.
if(TARGET indicator_smoke)
  target_sources(indicator_smoke PRIVATE "${PROJECT_SOURCE_DIR}/src/indicator/indicator.cpp")
endif()

# Everything above the adapters that needs no toolkit, compiled for Windows on every run so that
# nothing of POSIX slips into the shared code; it is not linked here (its libraries are not
# cross-built), the Windows build links it.
# The toolkit's files (the windows, main.cpp, the sparkle's image, the UI's Windows files) are
# compiled against the build machine's Qt 6 headers: a check of this code for Windows, not of Qt's.
set(QUILLMERE_HOST_QT_INCLUDE "${QUILLMERE_HOST_INCLUDE}/x86_64-linux-gnu/qt6" CACHE PATH
    "The build machine's Qt 6 headers, for compiling the toolkit's files for Windows")
file(GLOB_RECURSE quillmere_shared_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*.cpp")
list(FILTER quillmere_shared_sources EXCLUDE REGEX "/linux/|/src/[a-z]+/windows/|/src/app/ui/windows/preview_native\\.cpp$")
add_library(quillmere_shared_windows_check OBJECT ${quillmere_shared_sources})
set(quillmere_qt_include "${QUILLMERE_HOST_QT_INCLUDE}")
foreach(module QtCore QtGui QtWidgets QtSvg QtNetwork)
  list(APPEND quillmere_qt_include "${QUILLMERE_HOST_QT_INCLUDE}/${module}")
endforeach()
target_include_directories(quillmere_shared_windows_check SYSTEM PRIVATE ${quillmere_qt_include})
target_include_directories(quillmere_shared_windows_check PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_include_directories(quillmere_shared_windows_check SYSTEM PRIVATE "${quillmere_host_include}"
                           "${quillmere_library_include}")
target_compile_definitions(quillmere_shared_windows_check PRIVATE
  QUILLMERE_VERSION="${QUILLMERE_VERSION}" QUILLMERE_BUILD="${QUILLMERE_BUILD}"
  QUILLMERE_SERVICE_URL="https://service.invalid" QUILLMERE_MYMEMORY_URL="https://mymemory.invalid"
  QUILLMERE_UPDATE_HOST="download.invalid" QUILLMERE_UPDATE_PUBLIC_KEY="" QUILLMERE_MYMEMORY_TERMS_URL="https://terms.invalid"
  QUILLMERE_COMMUNITY_URL="https://community.invalid" UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX
  WIN32_LEAN_AND_MEAN)
