// The peer of the web status benchmark (bench/web_status.sh): a plain
// libmicrohttpd server with its own pool of 8 polling threads (epoll), which
// answers every request with the bytes of a file chosen by the path, with
// the same content type and disposition as the service's pages.
//
//   bench_web_peer <port> <file for "/status.php"> <file for every other path>
//
// Runs until its standard input ends.
#include <microhttpd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string g_status;
std::string g_main;

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char*, const char*,
                  const char*, size_t*, void** request) {
  // The library's own way: a reply queued in the first call, before the
  // request is whole, would end the connection after it.
  static int seen;
  if (*request == nullptr) {
    *request = &seen;
    return MHD_YES;
  }
  const std::string& body = std::strcmp(url, "/status.php") == 0 ? g_status : g_main;
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "text/html");
  MHD_add_response_header(response, "Content-Disposition", "inline");
  const MHD_Result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <status file> <main file>\n", argv[0]);
    return 2;
  }
  g_status = ReadAll(argv[2]);
  g_main = ReadAll(argv[3]);
  MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL,
                                        static_cast<uint16_t>(std::atoi(argv[1])), nullptr, nullptr,
                                        &Answer, nullptr, MHD_OPTION_THREAD_POOL_SIZE, 8u,
                                        MHD_OPTION_CONNECTION_LIMIT, 1024u, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "cannot start on port %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
