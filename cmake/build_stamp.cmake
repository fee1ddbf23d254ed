# Writes the commit the tree is built from into OUT as CORVANESYNC_BUILD;
# runs at every build, so that the stamp follows the checkout without a
# new configure. The file is rewritten only when the stamp changes: an
# unchanged one rebuilds nothing.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT hash)
  set(hash local)
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT "#define CORVANESYNC_BUILD \"${hash}\"\n")
