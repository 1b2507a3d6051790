# Peak memory of the API client with the largest answers a service can send
# (bench/answer_rss.cpp): prints the peak RSS after each answer size.
add_executable(talvo_bench_answer_rss ${CMAKE_CURRENT_SOURCE_DIR}/answer_rss.cpp)
target_include_directories(talvo_bench_answer_rss PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvo_bench_answer_rss PRIVATE talvo_apiclient talvo_core fmt::fmt)
