# prepare.sh - sourced by bench/run and bench/instructions: builds qel-bench in
# Release in build-bench and, unless QEL_PG_ODBC and QEL_MARIADB_ODBC name
# servers already, starts throwaway PostgreSQL and MariaDB servers that the
# caller's EXIT trap stops (bench_cleanup). Reads QEL_BENCH_JOBS (build jobs),
# QEL_REQUIRE_PG=1 and QEL_REQUIRE_MARIADB=1 (fail rather than leave a server
# out).

build_dir=build-bench
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON \
    -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build_dir" -j"${QEL_BENCH_JOBS:-$(nproc)}" --target qel-bench qel-bench-threads >&2

pg_dir=""
mariadb_dir=""
bench_cleanup() {
    if [[ -n "$pg_dir" ]]; then
        tests/support/pg-cluster stop "$pg_dir" >/dev/null 2>&1 || true
    fi
    if [[ -n "$mariadb_dir" ]]; then
        tests/support/mariadb-cluster stop "$mariadb_dir" >/dev/null 2>&1 || true
    fi
}
trap bench_cleanup EXIT

if [[ -z "${QEL_PG_ODBC:-}" ]]; then
    pg_dir=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-pg.XXXXXX")
    # The cluster's folder must be reachable by the server's account when run as root.
    chmod 755 "$pg_dir"
    if pg_env=$(tests/support/pg-cluster start "$pg_dir"); then
        eval "$pg_env"
    else
        echo "${0##*/}: no PostgreSQL server could be started; its contenders are left out" >&2
        [[ "${QEL_REQUIRE_PG:-}" != 1 ]] || exit 1
    fi
fi

# MariaDB alike, unless QEL_MARIADB_ODBC names a server already.
if [[ -z "${QEL_MARIADB_ODBC:-}" ]]; then
    mariadb_dir=$(mktemp -d "${TMPDIR:-/tmp}/qel-bench-mariadb.XXXXXX")
    chmod 755 "$mariadb_dir"
    if mariadb_env=$(tests/support/mariadb-cluster start "$mariadb_dir"); then
        eval "$mariadb_env"
    else
        echo "${0##*/}: no MariaDB server could be started; its contenders are left out" >&2
        [[ "${QEL_REQUIRE_MARIADB:-}" != 1 ]] || exit 1
    fi
fi
