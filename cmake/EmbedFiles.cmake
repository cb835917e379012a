# Builds files into the program as byte arrays, so nothing is read at run time.
#
#   quillmere_embed(OUTPUT <file.cpp> FUNCTION <qualified::name> FILES <files...>)
#
# The generated source defines
#   std::span<const quillmere::base::EmbeddedFile> <qualified::name>();
# listing each file by its base name, in the order given.

set(_QUILLMERE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedFilesScript.cmake")

function(quillmere_embed)
  cmake_parse_arguments(E "" "OUTPUT;FUNCTION" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT "${E_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${E_OUTPUT}" "-DFUNCTION=${E_FUNCTION}"
            "-DFILES=${E_FILES}" -P "${_QUILLMERE_EMBED_SCRIPT}"
    DEPENDS ${E_FILES} "${_QUILLMERE_EMBED_SCRIPT}"
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
endfunction()
