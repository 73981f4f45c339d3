// The installation paths that differ between distributions, read once per
// process from /etc/vnt/vnt.conf. A missing or malformed file is silent on
// the console and every known variable falls back to its compile-time default.
#pragma once

#include <cstddef>

inline constexpr const char VNT_CONF_PATH[] = "/etc/vnt/vnt.conf";

enum vnt_conf_var {
    _MIN_POSSIBLE_VNT_CONF_VAR_NAME = 0,
    VANTOR_MAILNAMES_D,
    RBLSMTPD,
    CLIENT_PHP_BIN,
    LIB_CRYPTO_PATH,
    LIB_SSL_PATH,
    AWSTATS_DOC_D,
    AWSTATS_TOOLS_D,
    AWSTATS_BIN_D,
    AWSTATS_ETC_D,
    MAILMAN_VAR_D,
    MAILMAN_ROOT_D,
    PGSQL_DATA_D,
    PGSQL_BIN_D,
    MYSQL_BIN_D,
    MYSQL_VAR_D,
    WEB_STAT,
    DUMP_D,
    DUMP_TMP_D,
    NAMED_RUN_ROOT_D,
    HTTPD_BIN,
    HTTPD_SERVICE,
    HTTPD_LOG_D,
    HTTPD_INCLUDE_D,
    HTTPD_CONF_D,
    HTTPD_VHOSTS_D,
    MYSQL_SOCKET,
    SA_MAX_MAIL_SIZE,
    SNI_SUPPORT,
    PRODUCT_ROOT_D,
    _MAX_POSSIBLE_VNT_CONF_VAR_NAME,
};

struct vnt_conf_entry {
    char* name;
    char* value;
};

struct vnt_conf_t {
    vnt_conf_entry* entries;
    size_t capacity;
    size_t count;
    int sorted;
};

// The variable's value from the file, else its default; never null for a
// known index. The string lives to the end of the process.
const char* vnt_conf_get(vnt_conf_var index);
// As vnt_conf_get for a name of the table; null (logged) for any other name.
const char* vnt_conf_get_by_name(const char* name);
// The file's value only: null when the file lacks it or cannot be read.
const char* vnt_conf_get_cached(vnt_conf_var index);
const char* vnt_conf_lookup(const char* name);
int vnt_conf_load();

// Primitives over any table.
int vnt_conf_parse(const char* path, vnt_conf_t* conf);
int vnt_conf_set(const char* name, const char* value, vnt_conf_t* conf);
const char* vnt_conf_find(const char* name, const vnt_conf_t* conf);
void vnt_conf_sort(vnt_conf_t* conf);
int vnt_conf_reserve(vnt_conf_t* conf);
void vnt_conf_free(vnt_conf_t* conf);
int vnt_conf_compare(const void* a, const void* b);
