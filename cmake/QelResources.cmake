# qel_embed_resources(TARGET ENTRIES TYPE:ID=FILE ...)
# After TARGET is linked, packs the listed files into a .qelres table and
# adds it to the executable as the ELF section ".qelres".
function(qel_embed_resources target)
  cmake_parse_arguments(ARG "" "" "ENTRIES" ${ARGN})
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${target}.qelres)
  set(files "")
  foreach(entry IN LISTS ARG_ENTRIES)
    string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
    list(APPEND files "${file}")
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:qelres> pack ${image} ${ARG_ENTRIES}
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.qelres --add-section .qelres=${image}
            --set-section-flags .qelres=noload,readonly $<TARGET_FILE:${target}>
    VERBATIM)
  # Relink when a resource changes, so the section is rebuilt.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${files})
  add_dependencies(${target} qelres)
  # Entries drawn at build time (the skin) are made first.
  if(TARGET qel_skin AND DEFINED QEL_SKIN_OUTPUT_DIR AND "${ARG_ENTRIES}" MATCHES "${QEL_SKIN_OUTPUT_DIR}/")
    add_dependencies(${target} qel_skin)
  endif()
endfunction()
