# `cmake --install` into a fresh prefix: the Python package lands in the prefix's package folder
# and, with nothing pointing at the library, loads the library and the test kit installed beside
# it and filters through the installed driver double.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}): ${err}")
endif()
set(site ${WORK}/prefix/${PYTHONDIR})
if(NOT EXISTS ${site}/zorvapi/__init__.py OR NOT EXISTS ${site}/zorvapi/_paths.py)
  message(FATAL_ERROR "no zorvapi package (with _paths.py) in ${site}")
endif()
set(script [=[
import os, sys, zorvapi
from zorvapi import testing
prefix = os.path.realpath(sys.argv[1])
library, kit = zorvapi.load()._name, testing.load_kit()._name
for path in (library, kit):
    assert os.path.realpath(path).startswith(prefix + os.sep), (path, prefix)

class Upper(zorvapi.Handler):
    def on_tcp_receive(self, id, data):
        return data.upper()

with testing.HostRoot(), testing.DriverDouble("installed") as driver:
    with zorvapi.attach("installed", Upper()):
        driver.queue_messages([testing.tcp_connected(1), testing.tcp_receive(1, b"hello")])
        assert driver.wait_for_requests(2), driver.requests()
        assert driver.requests()[1].data == b"HELLO", driver.requests()
print("ok")
]=])
# -I: no user site, no PYTHON* variables; the environment names no library either.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=ZORVAPI_LIBRARY --unset=ZORVTEST_LIBRARY --unset=LD_LIBRARY_PATH
          ${PYTHON} -I -c "import sys; sys.path.insert(0, sys.argv.pop(1)); exec(sys.argv.pop(1))" ${site} "${script}"
          ${WORK}/prefix
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "ok")
  message(FATAL_ERROR "the installed package failed (${result}):\n${out}\n${err}")
endif()
