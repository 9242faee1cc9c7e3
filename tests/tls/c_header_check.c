/* The C interface of the TLS component compiles as C99 without extensions. */
#include <zorvtls_c.h>

int zorvtls_c_header_check(zorvtls_interceptor* tls) { return zorvtls_decrypted(tls, 1); }
