// The program's entry.
#include "service/application.h"

int main(int argc, char** argv) { return vantorell::RunVantorellRemoteService(argc, argv); }
