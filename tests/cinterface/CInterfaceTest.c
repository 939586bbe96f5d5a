/* SPDX-License-Identifier: Apache-2.0 */
/* The C interface as a C caller meets it: compiled as C, linked against the
 * plug-in library alone, and driven over the demonstration registry.
 *
 *   qel_c_interface_test queries REGISTRY
 *   qel_c_interface_test errors REGISTRY SCRATCH_FOLDER
 *
 * Prints one line per failed check and exits 1 when any failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Qel.Ky.Plugins/QelKyPluginsC.h>

static int failures = 0;

#define CHECK(condition)                                                                   \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

/* UTF-16 text made from ASCII, for connection strings and expected values. */
static QelKyChar16* Widen(const char* ascii)
{
    size_t n = strlen(ascii), i;
    QelKyChar16* text = (QelKyChar16*)malloc((n + 1) * sizeof(QelKyChar16));
    if (text == NULL) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    for (i = 0; i <= n; ++i)
        text[i] = (QelKyChar16)(unsigned char)ascii[i];
    return text;
}

static QelKyChar16* SqliteConnect(const char* path, int create)
{
    char buffer[4096];
    snprintf(buffer, sizeof buffer, "Engine=SQLite;Database=%s%s", path, create ? ";Create=1" : "");
    return Widen(buffer);
}

/* Whether text of length units is exactly the code units of expected, a
 * zero-terminated array, and is terminated itself. */
static int SameUnits(const QelKyChar16* text, int32_t length, const QelKyChar16* expected)
{
    int32_t n = 0;
    while (expected[n] != 0)
        ++n;
    return text != NULL && length == n && memcmp(text, expected, (size_t)n * sizeof(QelKyChar16)) == 0 &&
           text[n] == 0;
}

static int SameAscii(const QelKyChar16* text, int32_t length, const char* expected)
{
    QelKyChar16* wide = Widen(expected);
    int same = SameUnits(text, length, wide);
    free(wide);
    return same;
}

/* Whether a message is there, is not empty and holds the ASCII needle. */
static int MessageHas(const QelKyChar16* message, const char* needle)
{
    char narrow[2048];
    size_t n = 0;
    if (message == NULL || message[0] == 0)
        return 0;
    for (; message[n] != 0 && n + 1 < sizeof narrow; ++n)
        narrow[n] = message[n] < 128 ? (char)message[n] : '?';
    narrow[n] = '\0';
    return strstr(narrow, needle) != NULL;
}

static QelKyRegistry* OpenDemo(const char* path)
{
    QelKyRegistry* registry = NULL;
    QelKyChar16* message = (QelKyChar16*)&registry;   /* must be overwritten */
    QelKyChar16* connect = SqliteConnect(path, 0);
    int32_t status = QelKyPlugins_Open(connect, &registry, &message);
    free(connect);
    CHECK(status == QELKY_OK);
    CHECK(registry != NULL);
    CHECK(message == NULL);
    if (registry == NULL) {
        fprintf(stderr, "cannot open the registry %s\n", path);
        exit(1);
    }
    return registry;
}

struct Expected {
    int32_t id;
    const char* name;
    const char* guid;
};

static void TestQueries(const char* path)
{
    static const struct Expected imports[] = {
        {101, "CSV Import", "{BC9F32BA-F0AF-4A3A-BF1B-0983E561DB33}"},
        {102, "XML Import", "{8347E547-F108-4D01-90B0-F0A465B4770E}"},
        {103, "Scanner Import (TWAIN)", "{07D385F1-31A0-4FE4-B6EF-B6A3E6EF8160}"},
        {104, "Mail Import (IMAP)", "{86DC9CB7-D561-42D0-B03B-AD5CE41E27B8}"},
    };
    /* "Étiquettes Export": a unit beyond ASCII. */
    static const QelKyChar16 etiquettes[] = {0x00C9, 't', 'i', 'q', 'u', 'e', 't', 't', 'e', 's',
                                             ' ', 'E', 'x', 'p', 'o', 'r', 't', 0};
    QelKyRegistry* registry = OpenDemo(path);
    QelKyPlugin* plugins = (QelKyPlugin*)&registry;
    QelKyPlugin* plugin = NULL;
    QelKyChar16* message = NULL;
    int32_t count = -1, i;

    /* Every plug-in of a type, in the order the registry holds them. */
    CHECK(QelKyPlugins_ListByType(registry, 1, &plugins, &count, &message) == QELKY_OK);
    CHECK(message == NULL);
    CHECK(count == 4);
    for (i = 0; i < count && i < 4; ++i) {
        CHECK(plugins[i].id == imports[i].id);
        CHECK(plugins[i].type == 1);
        CHECK(SameAscii(plugins[i].name, plugins[i].nameLength, imports[i].name));
        CHECK(SameAscii(plugins[i].guid, plugins[i].guidLength, imports[i].guid));
    }
    QelKyPlugins_FreePlugins(plugins);

    CHECK(QelKyPlugins_ListByType(registry, 2, &plugins, &count, NULL) == QELKY_OK);
    CHECK(count == 3);
    if (count == 3) {
        CHECK(plugins[2].id == 203);
        CHECK(SameUnits(plugins[2].name, plugins[2].nameLength, etiquettes));
    }
    QelKyPlugins_FreePlugins(plugins);

    /* A type no plug-in has: success, and nothing to free. */
    count = -1;
    CHECK(QelKyPlugins_ListByType(registry, 99, &plugins, &count, &message) == QELKY_OK);
    CHECK(plugins == NULL);
    CHECK(count == 0);
    CHECK(message == NULL);

    /* One plug-in by its identifier, the archive connector with every column. */
    CHECK(QelKyPlugins_GetById(registry, 401, &plugin, &message) == QELKY_OK);
    CHECK(message == NULL);
    CHECK(plugin != NULL);
    if (plugin != NULL) {
        CHECK(plugin->id == 401);
        CHECK(plugin->type == 4);
        CHECK(SameAscii(plugin->name, plugin->nameLength, "Network Share Archive"));
        CHECK(SameAscii(plugin->guid, plugin->guidLength, "{8E0EAE97-3631-4979-AB54-4CD0C0D2D70B}"));
    }
    QelKyPlugins_FreePlugins(plugin);

    /* An identifier no plug-in has, also the one whose complement is a real one. */
    {
        static const int32_t missing[] = {999, 0, ~101, -1};
        for (i = 0; i < (int32_t)(sizeof missing / sizeof missing[0]); ++i) {
            plugin = (QelKyPlugin*)&registry;
            CHECK(QelKyPlugins_GetById(registry, missing[i], &plugin, &message) == QELKY_ERROR_NOT_FOUND);
            CHECK(plugin == NULL);
            CHECK(MessageHas(message, "identifier"));
            QelKyPlugins_FreeString(message);
        }
    }

    QelKyPlugins_Close(registry);
}

/* Each failing call: its status, its outputs cleared, a message, and no
 * message asked for also works. */
static void TestErrors(const char* path, const char* scratch)
{
    QelKyRegistry* registry = NULL;
    QelKyRegistry* demo = OpenDemo(path);
    QelKyPlugin* plugins = NULL;
    QelKyChar16* message = NULL;
    int32_t count = 0;
    char buffer[4096];
    size_t i;

    struct OpenCase {
        const char* connect;   /* NULL: no connection string */
        int registryPlace;
        int32_t status;
        const char* said;      /* in the message */
    };
    static const struct OpenCase opens[] = {
        {NULL, 1, QELKY_ERROR_ARGUMENT, "connection string"},
        {"Engine=SQLite;Database=x", 0, QELKY_ERROR_ARGUMENT, "registry"},
        {"Engine=NoSuchEngine;Database=x", 1, QELKY_ERROR_DATABASE, ""},
        {"Engine=SQLite", 1, QELKY_ERROR_DATABASE, ""},
        {"DSN=qel-no-such-dsn;UID=reader;PWD=hunter2", 1, QELKY_ERROR_DATABASE, ""},
    };
    for (i = 0; i < sizeof opens / sizeof opens[0]; ++i) {
        QelKyChar16* text = opens[i].connect != NULL ? Widen(opens[i].connect) : NULL;
        registry = (QelKyRegistry*)&message;
        CHECK(QelKyPlugins_Open(text, opens[i].registryPlace ? &registry : NULL, &message) == opens[i].status);
        if (opens[i].registryPlace)
            CHECK(registry == NULL);
        CHECK(MessageHas(message, opens[i].said));
        CHECK(!MessageHas(message, "hunter2"));
        QelKyPlugins_FreeString(message);
        CHECK(QelKyPlugins_Open(text, opens[i].registryPlace ? &registry : NULL, NULL) == opens[i].status);
        free(text);
    }

    /* A file that is not there is not created without Create=1. */
    snprintf(buffer, sizeof buffer, "%s/missing.db", scratch);
    remove(buffer);
    {
        QelKyChar16* missing = SqliteConnect(buffer, 0);
        CHECK(QelKyPlugins_Open(missing, &registry, &message) == QELKY_ERROR_DATABASE);
        CHECK(registry == NULL);
        CHECK(MessageHas(message, ""));
        QelKyPlugins_FreeString(message);
        free(missing);
        {
            FILE* made = fopen(buffer, "rb");
            CHECK(made == NULL);
            if (made != NULL)
                fclose(made);
        }
    }

    /* A database without the table: it opens, and each query fails. */
    snprintf(buffer, sizeof buffer, "%s/empty.db", scratch);
    remove(buffer);
    {
        QelKyChar16* empty = SqliteConnect(buffer, 1);
        QelKyPlugin* plugin = NULL;
        CHECK(QelKyPlugins_Open(empty, &registry, &message) == QELKY_OK);
        free(empty);
        if (registry != NULL) {
            plugins = (QelKyPlugin*)&message;
            count = 7;
            CHECK(QelKyPlugins_ListByType(registry, 1, &plugins, &count, &message) == QELKY_ERROR_DATABASE);
            CHECK(plugins == NULL);
            CHECK(count == 0);
            CHECK(MessageHas(message, "PLUGINS"));
            QelKyPlugins_FreeString(message);
            CHECK(QelKyPlugins_ListByType(registry, 1, &plugins, &count, NULL) == QELKY_ERROR_DATABASE);

            plugin = (QelKyPlugin*)&message;
            CHECK(QelKyPlugins_GetById(registry, 101, &plugin, &message) == QELKY_ERROR_DATABASE);
            CHECK(plugin == NULL);
            CHECK(MessageHas(message, "PLUGINS"));
            QelKyPlugins_FreeString(message);
            CHECK(QelKyPlugins_GetById(registry, 101, &plugin, NULL) == QELKY_ERROR_DATABASE);
            QelKyPlugins_Close(registry);
        }
        remove(buffer);
    }

    /* Null where the queries need a place. */
    {
        QelKyPlugin* plugin = NULL;
        CHECK(QelKyPlugins_ListByType(NULL, 1, &plugins, &count, &message) == QELKY_ERROR_ARGUMENT);
        CHECK(MessageHas(message, "registry"));
        QelKyPlugins_FreeString(message);
        CHECK(QelKyPlugins_ListByType(demo, 1, NULL, &count, &message) == QELKY_ERROR_ARGUMENT);
        QelKyPlugins_FreeString(message);
        CHECK(QelKyPlugins_ListByType(demo, 1, &plugins, NULL, NULL) == QELKY_ERROR_ARGUMENT);
        CHECK(QelKyPlugins_GetById(NULL, 101, &plugin, &message) == QELKY_ERROR_ARGUMENT);
        CHECK(MessageHas(message, "registry"));
        QelKyPlugins_FreeString(message);
        CHECK(QelKyPlugins_GetById(demo, 101, NULL, NULL) == QELKY_ERROR_ARGUMENT);
    }

    /* Releasing nothing does nothing. */
    QelKyPlugins_FreePlugins(NULL);
    QelKyPlugins_FreeString(NULL);
    QelKyPlugins_Close(NULL);

    /* The demo registry still answers after all of it. */
    CHECK(QelKyPlugins_ListByType(demo, 3, &plugins, &count, NULL) == QELKY_OK);
    CHECK(count == 3);
    QelKyPlugins_FreePlugins(plugins);
    QelKyPlugins_Close(demo);
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "queries") == 0)
        TestQueries(argv[2]);
    else if (argc == 4 && strcmp(argv[1], "errors") == 0)
        TestErrors(argv[2], argv[3]);
    else {
        fprintf(stderr, "usage: qel_c_interface_test queries REGISTRY | errors REGISTRY SCRATCH_FOLDER\n");
        return 2;
    }
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
