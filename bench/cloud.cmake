# Peak memory of the cloud pollers' page decoders with the largest and most
# hostile pages a service can send (bench/cloud_page_rss.cpp).
add_executable(talvo_bench_cloud_page_rss ${CMAKE_CURRENT_SOURCE_DIR}/cloud_page_rss.cpp)
target_include_directories(talvo_bench_cloud_page_rss PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvo_bench_cloud_page_rss PRIVATE talvo_cloud talvo_core fmt::fmt nlohmann_json::nlohmann_json)

# Size of a cloud poller's saved state and the memory of its remembered rows
# (bench/cloud_state_rss.cpp).
add_executable(talvo_bench_cloud_state_rss ${CMAKE_CURRENT_SOURCE_DIR}/cloud_state_rss.cpp)
target_include_directories(talvo_bench_cloud_state_rss PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvo_bench_cloud_state_rss PRIVATE talvo_cloud talvo_core fmt::fmt nlohmann_json::nlohmann_json)
