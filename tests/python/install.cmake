# pip install --no-build-isolation of a copy of the package into SITE (a fresh folder).
file(REMOVE_RECURSE ${WORK} ${SITE})
file(COPY ${SOURCE}/ DESTINATION ${WORK} PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE)
execute_process(
  COMMAND ${PYTHON} -m pip install --no-build-isolation --no-deps --no-index --quiet --disable-pip-version-check
          --root-user-action=ignore --target ${SITE} ${WORK}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pip install failed: ${result}")
endif()
if(NOT EXISTS ${SITE}/zorvapi/__init__.py)
  message(FATAL_ERROR "pip installed no zorvapi package in ${SITE}")
endif()
