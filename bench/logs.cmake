# Log collection: Postfix parsing and the tailer + parser path. postfix_loggen
# writes the same deterministic Postfix log for end-to-end runs.
talvo_bench(logs DEPS talvo_logs)
add_executable(postfix_loggen ${CMAKE_CURRENT_SOURCE_DIR}/postfix_loggen.cpp)
target_include_directories(postfix_loggen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(postfix_loggen PRIVATE fmt::fmt)
