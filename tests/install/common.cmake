# What the install and package checks share.

# Runs a command; a failure ends the check with its output. `out` gets its standard output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# A consumer prints the count of a closed library; the C++ one (WITH_VERSION) the header's
# version before that. ENV NAME=VALUE... runs it with those variables.
function(expect_output program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WITH_VERSION" "" "ENV")
  run("running ${program}" ${CMAKE_COMMAND} -E env ${arg_ENV} ${program})
  if(NOT out MATCHES "not open 4294967293" OR (arg_WITH_VERSION AND NOT out MATCHES "version ${VERSION}\n"))
    message(FATAL_ERROR "${program} printed:\n${out}")
  endif()
endfunction()
