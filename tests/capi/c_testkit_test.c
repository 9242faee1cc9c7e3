/* A C99 program that tests a filter with the test kit's C surface (zorvtest_c.h): the driver
 * double in a fresh host root, event messages built by hand, the requests read back; and the
 * surface's refusals (no driver, unknown outcomes, an index past the end).
 * Exits 0 when every check holds; prints each failed check. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zorvapi_c.h>
#include <zorvapi_owner.h>
#include <zorvtest_c.h>

#include "check.h"

#define LIMIT_MS 10000

static void put32(unsigned char* at, unsigned int value) {
    int i;
    for (i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

/* A message: header {code, id, length} and the payload. Returns its size. */
static size_t message(unsigned char* out, unsigned int code, unsigned long long id, const void* payload,
                      unsigned int length) {
    put32(out, code);
    put32(out + 4, (unsigned int)id);
    put32(out + 8, (unsigned int)(id >> 32));
    put32(out + 12, length);
    if (length != 0) memcpy(out + 16, payload, length);
    return 16 + (size_t)length;
}

static void on_tcp_receive(void* context, unsigned long long id, const char* buf, int len) {
    char upper[64];
    int i;
    (void)context;
    for (i = 0; i < len && i < (int)sizeof upper; ++i)
        upper[i] = (char)(buf[i] >= 'a' && buf[i] <= 'z' ? buf[i] - 'a' + 'A' : buf[i]);
    zorvapi_tcpPostReceive(id, upper, i);
}

/* Who owns each connection, asked when it is reported (on the reader thread; the main thread
 * reads it under the same lock, the order through the device socket being one the race detector
 * cannot see). */
static pthread_mutex_t owner_lock = PTHREAD_MUTEX_INITIALIZER;
static zorvapi_owner owner;
static zorvapi_status owner_status = 1;
static void on_tcp_connected(void* context, unsigned long long id, const zorvapi_tcp_connection* connection) {
    zorvapi_owner found;
    zorvapi_status status;
    (void)context, (void)connection;
    status = zorvapi_queryOwner(id, 0, &found);
    pthread_mutex_lock(&owner_lock);
    owner = found;
    owner_status = status;
    pthread_mutex_unlock(&owner_lock);
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

int main(void) {
    char root[] = "/tmp/zorv-ckit-XXXXXX";
    zorvapi_handler handler;
    zorvtest_driver* driver;
    zorvtest_request_info info;
    unsigned char batch[256], bytes[64];
    zorvapi_tcp_connection connection;
    size_t size = 0;

    CHECK(zorvtest_driver_new(NULL) == NULL);
    CHECK(zorvtest_driver_queue_batch(NULL, "x", 1, 0, 0) == 0);
    CHECK(zorvtest_driver_request_count(NULL) == 0);
    zorvtest_driver_delete(NULL);

    if (mkdtemp(root) == NULL || setenv("ZORV_HOST_ROOT", root, 1) != 0) return 1;
    driver = zorvtest_driver_new("Ctrlckit");
    CHECK(driver != NULL);
    if (driver == NULL) return 1;
    memset(&handler, 0, sizeof handler);
    handler.onTcpReceive = on_tcp_receive;
    handler.onTcpConnected = on_tcp_connected;
    CHECK(zorvapi_init("ckit", &handler) == ZORVAPI_STATUS_OK);
    CHECK(zorvtest_driver_queue_owner_answer(driver, ZORVTEST_OWNER_FILL, 1000, 4242, "curl", "/usr/bin/curl", 0) == 1);

    memset(&connection, 0, sizeof connection);
    connection.filteringFlags = ZORVAPI_FILTER;
    connection.ipFamily = ZORVAPI_AF_INET;
    size += message(batch + size, 0 /* TCP_CONNECTED */, 7, &connection, sizeof connection);
    size += message(batch + size, 2 /* TCP_RECEIVE */, 7, "hello", 5);
    CHECK(zorvtest_driver_queue_batch(driver, batch, size, 0, 0) == 1);
    CHECK(zorvtest_driver_wait_for_requests(driver, 3, LIMIT_MS) == 1);

    CHECK(zorvtest_driver_request(driver, 0, &info, NULL, 0) == 1);
    CHECK(info.kind == ZORVTEST_REQUEST_IOCTL && info.ioctl_code == 0x220194 && info.size == 44);
    CHECK(zorvtest_driver_request(driver, 1, &info, bytes, sizeof bytes) == 1);
    CHECK(info.kind == ZORVTEST_REQUEST_IOCTL && info.ioctl_code == 0x220198 && info.size == 16);
    CHECK(bytes[0] == 6 && bytes[4] == 7); /* kind TCP, id 7 */
    pthread_mutex_lock(&owner_lock);
    CHECK(owner_status == ZORVAPI_STATUS_OK && owner.uid == 1000 && owner.processId == 4242);
    CHECK(strcmp(owner.name, "curl") == 0 && strcmp(owner.exe, "/usr/bin/curl") == 0);
    pthread_mutex_unlock(&owner_lock);
    CHECK(zorvtest_driver_request(driver, 2, &info, bytes, sizeof bytes) == 1);
    CHECK(info.kind == ZORVTEST_REQUEST_WRITE && info.size == 21 && !info.cancelled);
    CHECK(bytes[0] == 2 && bytes[4] == 7 && bytes[12] == 5 && memcmp(bytes + 16, "HELLO", 5) == 0);
    CHECK(zorvtest_driver_request(driver, 3, &info, bytes, sizeof bytes) == 0);
    CHECK(zorvtest_driver_request(driver, 1, NULL, bytes, sizeof bytes) == 0);

    /* A driver that does not know the query; bad arguments. */
    CHECK(zorvtest_driver_queue_owner_answer(driver, ZORVTEST_OWNER_FAIL, 0, 0, NULL, NULL, 1) == 1);
    CHECK(zorvapi_queryOwner(7, 0, &owner) == ZORVAPI_STATUS_WRITE_ERROR);
    CHECK(zorvapi_queryOwner(7, 0, NULL) == ZORVAPI_STATUS_FAILED);
    CHECK(zorvapi_queryOwner(8, 0, &owner) == ZORVAPI_STATUS_NO_SUCH_ID);
    CHECK(zorvtest_driver_set_owner_answer(driver, 99, 0, 0, NULL, NULL, 0) == 0);

    CHECK(zorvtest_driver_set_write_rule(driver, 99, 0, 0, 0) == 0);
    CHECK(zorvtest_driver_set_address_answer(driver, 99, NULL, 0) == 0);
    CHECK(zorvtest_driver_release_write(driver, ZORVTEST_WRITE_ACCEPT, 0, 0) == 0); /* none pending */
    CHECK(zorvtest_driver_queue_write_rule(driver, ZORVTEST_WRITE_FAIL, 0, 31, 0) == 1);
    CHECK(zorvapi_deleteRules() == ZORVAPI_STATUS_WRITE_ERROR);

    zorvapi_free();
    zorvtest_driver_delete(driver);
    nftw(root, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    if (failures == 0) printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
