# Run by CPack on the staged files before it packs them: each program stripped of its symbols
# and of the compiler's notes (.comment, .note), as dh_strip leaves a Debian package's programs.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
if(NOT programs)
  message(FATAL_ERROR "strip.cmake: no programs under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_FARLIM_STRIP} --remove-section=.comment --remove-section=.note
                          ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip.cmake: ${program} could not be stripped")
  endif()
endforeach()
