# Log collection: Postfix parsing and the tailer + parser path. postfix_loggen
# writes the same deterministic Postfix log for end-to-end runs.
talvo_bench(logs DEPS talvo_logs)
add_executable(postfix_loggen ${CMAKE_CURRENT_SOURCE_DIR}/postfix_loggen.cpp)
target_include_directories(postfix_loggen PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(postfix_loggen PRIVATE fmt::fmt)
# Memory of the held message tables (bench/held_rss.cpp).
add_executable(talvo_bench_held_rss ${CMAKE_CURRENT_SOURCE_DIR}/held_rss.cpp)
target_include_directories(talvo_bench_held_rss PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvo_bench_held_rss PRIVATE talvo_logs fmt::fmt)
# Instructions per parsed Postfix line under callgrind (bench/postfix_parse_ir.cpp).
add_executable(talvo_bench_postfix_ir ${CMAKE_CURRENT_SOURCE_DIR}/postfix_parse_ir.cpp)
target_include_directories(talvo_bench_postfix_ir PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(talvo_bench_postfix_ir PRIVATE talvo_logs fmt::fmt)
