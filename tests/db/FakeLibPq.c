/* A library named like the client library that lacks nearly all its entry points. */
__declspec(dllexport) int PQstatus(const void* conn) { return conn ? 0 : 1; }
