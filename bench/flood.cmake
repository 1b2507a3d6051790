# The connection-flood load program of bench/http_flood.sh: plain sockets,
# no dependency on the agent's code.
add_executable(http_flood ${CMAKE_CURRENT_SOURCE_DIR}/http_flood.cpp)
