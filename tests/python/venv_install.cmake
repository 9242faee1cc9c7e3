# pip installs the package offline into a fresh virtual environment that has pip but no `wheel`
# (as a pyenv interpreter or a bare venv has): with build isolation, without it, and editable.
file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK}/source PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run("python3 -m venv" ${PYTHON} -m venv ${WORK}/venv)
set(venv_python ${WORK}/venv/bin/python)
execute_process(COMMAND ${venv_python} -c "import wheel" RESULT_VARIABLE has_wheel OUTPUT_QUIET ERROR_QUIET)
if(has_wheel EQUAL 0)
  message(FATAL_ERROR "the fresh venv has the wheel package: it shows nothing")
endif()

set(pip ${venv_python} -m pip --disable-pip-version-check --no-input install --no-index --no-deps --quiet)
file(WRITE ${WORK}/check.py [=[
import importlib.metadata, sys
import zorvapi
assert importlib.metadata.version("zorvapi") == zorvapi.__version__ == sys.argv[1], zorvapi.__version__
print(zorvapi.__file__)
]=])
set(check ${venv_python} -I ${WORK}/check.py ${VERSION})
foreach(mode "" "--no-build-isolation" "--editable")
  run("pip install ${mode}" ${pip} ${mode} ${WORK}/source)
  run("import after pip install ${mode}" ${check})
  string(STRIP "${output}" where)
  if(mode STREQUAL "--editable")
    set(expected "${WORK}/source/zorvapi/__init__.py")
  else()
    file(GLOB expected ${WORK}/venv/lib/python3*/site-packages/zorvapi/__init__.py)
  endif()
  if(NOT where STREQUAL expected)
    message(FATAL_ERROR "pip install ${mode}: zorvapi imported from ${where}, not ${expected}")
  endif()
  run("pip uninstall" ${venv_python} -m pip --disable-pip-version-check uninstall --yes --quiet zorvapi)
endforeach()
