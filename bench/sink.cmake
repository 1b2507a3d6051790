# The loopback sink of the end-to-end benchmarks (bench/e2e_*.sh,
# bench/idle_cpu.sh, bench/startup.sh): ingestion service and control plane
# over plain HTTP, counting the events that arrive.
add_executable(talvo_bench_sink ${CMAKE_CURRENT_SOURCE_DIR}/sink/sink.cpp)
target_include_directories(talvo_bench_sink PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvo_bench_sink PRIVATE talvo_http talvo_core fmt::fmt)
