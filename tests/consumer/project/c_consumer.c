/* SPDX-License-Identifier: Apache-2.0 */
/* A C caller of the installed library: lists the registry that the C++
 * consumer made through the C interface alone, and exits non-zero when the
 * answer is not the expected one. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Qel.Ky.Plugins/QelKyPluginsC.h>

int main(int argc, char** argv)
{
    static const char prefix[] = "Engine=SQLite;Database=";
    QelKyChar16 connect[4096];
    QelKyRegistry* registry = NULL;
    QelKyPlugin* plugins = NULL;
    int32_t count = 0;
    size_t i, n;
    int ok;

    if (argc != 2 || strlen(prefix) + strlen(argv[1]) >= sizeof connect / sizeof connect[0]) {
        fprintf(stderr, "usage: qel_plugins_c_consumer DATABASE-FILE\n");
        return 2;
    }
    /* The path is the build's own, ASCII. */
    for (i = 0, n = 0; prefix[i] != '\0'; ++i)
        connect[n++] = (QelKyChar16)prefix[i];
    for (i = 0; argv[1][i] != '\0'; ++i)
        connect[n++] = (QelKyChar16)(unsigned char)argv[1][i];
    connect[n] = 0;

    if (QelKyPlugins_Open(connect, &registry, NULL) != QELKY_OK ||
        QelKyPlugins_ListByType(registry, 5, &plugins, &count, NULL) != QELKY_OK) {
        fprintf(stderr, "the C interface failed\n");
        QelKyPlugins_Close(registry);
        return 1;
    }
    ok = count == 2 && plugins[0].id == 2 && plugins[0].nameLength == 6 && plugins[0].name[0] == 'V' &&
         plugins[1].id == 3 && plugins[1].guidLength == 4 && plugins[1].guid[1] == 'C';
    for (i = 0; i < (size_t)count; ++i)
        printf("%d (C)\n", (int)plugins[i].id);
    QelKyPlugins_FreePlugins(plugins);
    QelKyPlugins_Close(registry);
    if (!ok) {
        fprintf(stderr, "unexpected plug-ins through the C interface\n");
        return 1;
    }
    return 0;
}
