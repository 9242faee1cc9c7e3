# Installs the built library into a scratch prefix, then configures, builds and runs a small
# consumer that finds it with find_package(zorvapi) and, separately, links it with pkg-config
# style flags.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
                        -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_CXX_COMPILER=${CXX}
                        -DEXAMPLES_DIR=${EXAMPLES_DIR}
                        "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "not open 4294967293")
  message(FATAL_ERROR "consumer run failed: ${rc} ${out}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/filter_test RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the application's filter test with the installed test kit failed: ${rc} ${out}")
endif()
file(GLOB pcfile ${WORK_DIR}/prefix/lib*/pkgconfig/zorvapi.pc)
if(NOT pcfile)
  message(FATAL_ERROR "no pkg-config file installed")
endif()
file(GLOB pcdir ${WORK_DIR}/prefix/lib*/pkgconfig)
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "${pcdir}")
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs zorvapi-testkit RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "-lzorvapi_testkit" OR NOT out MATCHES "-lzorvapi( |$)" OR NOT out MATCHES "include/zorvtest")
    message(FATAL_ERROR "pkg-config zorvapi-testkit: ${rc} ${out}")
  endif()
endif()
