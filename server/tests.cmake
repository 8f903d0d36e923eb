# Unit tests of the server pieces, on real sockets where a socket is involved.
add_executable(server_tests
  codec_test.cc
  framing_test.cc
  log_test.cc
  chat_log_test.cc
  registry_test.cc
  server_test.cc
  listener_test.cc)
target_link_libraries(server_tests PRIVATE fernwick_core GTest::gtest_main)
target_compile_options(server_tests PRIVATE ${FERNWICK_WARNINGS})
gtest_discover_tests(server_tests DISCOVERY_TIMEOUT 60)

# Many threads at once (the flusher, concurrent writers, a close racing a
# blocked read); CI runs these under ThreadSanitizer.
add_executable(server_concurrency_tests
  connection_flusher_test.cc
  concurrency_test.cc)
target_link_libraries(server_concurrency_tests PRIVATE fernwick_core GTest::gtest_main Threads::Threads)
target_compile_options(server_concurrency_tests PRIVATE ${FERNWICK_WARNINGS})
gtest_discover_tests(server_concurrency_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS concurrency)
