// zorvapi's test kit: test a ZORV_EventHandler without a driver.
//
//   #include <zorvtest.h>       // CMake: find_package(zorvapi COMPONENTS testkit)
//                               //        target_link_libraries(t PRIVATE zorvapi::testkit)
//                               // pkg-config: pkg-config --cflags --libs zorvapi-testkit
//
// What is in it (namespace zorvtest; see each header for the details):
//
//   TempHostRoot      host_root.h         A fresh, empty host root for one test (on Linux the
//                                          folder the library finds devices and the registry
//                                          in). Make it first, before zorv_init.
//   DriverDouble      driver_double.h     Plays the driver: serves the device \\.\Ctrl<name>,
//                                          hands queued event batches to the library's reads,
//                                          records every request, decides each write's outcome,
//                                          answers address queries, goes away on request.
//   message builders  wire.h              tcpConnected, tcpReceive, udpSend, ... build the events
//                                          the driver sends; batch() puts them back to back;
//                                          decodeRequest() takes a request the library wrote
//                                          apart.
//   RecordingHandler  recording_handler.h A handler that records every callback in order and
//                                          can run an action on each (post data, call exports).
//   NullHandler       null_handler.h      A handler that does nothing; derive and override.
//   traces            trace.h             Recorded sessions: readTrace(), and replayTrace() to
//                                          play one to a handler through the double and compare
//                                          its requests with the recorded ones.
//   LinkRecorder      link_recorder.h     (Linux) Records a session: a proxy on the device link
//                                          between the library and a real driver.
//   createOutputFile  output_file.h       Makes a file for a capture or trace safely (mode
//                                          0600, no symbolic link followed, only the caller's
//                                          own file replaced), as traces are made.
//   C surface         zorvtest_c.h        (Linux) The double and the replay as C functions, in
//                                          the shared library libzorvtest.so, for C programs and
//                                          other languages (Python's zorvapi.testing loads it).
//
// A test, in short:
//
//   zorvtest::TempHostRoot root;
//   zorvtest::DriverDouble driver("Ctrlmydriver");
//   MyFilter filter;
//   ASSERT_EQ(zorvapi::zorv_init("mydriver", &filter), ZORV_STATUS_OK);
//   driver.queueMessages({zorvtest::tcpConnected(1, connection), zorvtest::tcpReceive(1, "hi")});
//   ASSERT_TRUE(driver.waitForRequests(2, std::chrono::seconds(10)));
//   ... inspect driver.requests() ...
//   zorvapi::zorv_free();
//
// docs/testing-your-filter.md walks through it.
#pragma once

#include "driver_double.h"
#include "host_root.h"
#include "link_recorder.h"
#include "null_handler.h"
#include "output_file.h"
#include "recording_handler.h"
#include "trace.h"
#include "wire.h"
