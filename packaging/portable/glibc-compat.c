/* The functions and variables that the bundled libraries and the agent take
 * from glibc releases newer than 2.28, for the portable build. Every library
 * of the portable tarball needs this object first in its search scope: the
 * references to these names are made unversioned by elf-versions.py, so the
 * dynamic linker binds them here, on glibc 2.28 where they don't exist and on
 * newer releases alike (where they behave as glibc's own).
 *
 * Each is what glibc does, through the system call or the older interface
 * that every glibc since 2.28 has. Built with -fPIC -shared and linked
 * against nothing newer than GLIBC_2.28 (elf-versions.py checks it).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* 2.32: libstdc++ skips atomic reference counting while this is non-zero.
 * Never claiming single-threaded is always correct. */
EXPORT char __libc_single_threaded = 0;

/* 2.30 */
EXPORT pid_t gettid(void) { return (pid_t)syscall(SYS_gettid); }

/* 2.33: the stat family became functions (before, inline wrappers around
 * __xstat). On x86-64 the kernel's struct stat is glibc's struct stat. */
EXPORT int fstatat(int dirfd, const char *path, struct stat *buf, int flags) {
  return (int)syscall(SYS_newfstatat, dirfd, path, buf, flags);
}
EXPORT int stat(const char *path, struct stat *buf) { return fstatat(AT_FDCWD, path, buf, 0); }
EXPORT int lstat(const char *path, struct stat *buf) { return fstatat(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW); }
EXPORT int fstat(int fd, struct stat *buf) { return (int)syscall(SYS_fstat, fd, buf); }
EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *buf, int flags) {
  return (int)syscall(SYS_newfstatat, dirfd, path, buf, flags);
}
EXPORT int stat64(const char *path, struct stat64 *buf) { return fstatat64(AT_FDCWD, path, buf, 0); }
EXPORT int lstat64(const char *path, struct stat64 *buf) { return fstatat64(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW); }
EXPORT int fstat64(int fd, struct stat64 *buf) { return (int)syscall(SYS_fstat, fd, buf); }

/* 2.34: ENOSYS on kernels before 5.9, which callers handle by closing one
 * descriptor at a time. */
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
EXPORT int close_range(unsigned int first, unsigned int last, int flags) {
  return (int)syscall(SYS_close_range, first, last, flags);
}

/* 2.34: the resolver's functions got their own names; glibc 2.28 has them
 * as __res_* and __dn_* (resolv.h mapped the names), which every later glibc
 * keeps under their 2.2.5 version. (resolv.h stays out: it defines p_type
 * and the like as macros.) */
struct __res_state;
#define OLD_RESOLV(ret, name, params, args)                              \
  extern ret old_##name params;                                          \
  __asm__(".symver old_" #name ",__" #name "@GLIBC_2.2.5");             \
  EXPORT ret name params { return old_##name args; }
OLD_RESOLV(int, res_query, (const char *dname, int class_, int type, unsigned char *answer, int anslen),
           (dname, class_, type, answer, anslen))
OLD_RESOLV(int, res_search, (const char *dname, int class_, int type, unsigned char *answer, int anslen),
           (dname, class_, type, answer, anslen))
OLD_RESOLV(int, res_nsearch,
           (struct __res_state *statp, const char *dname, int class_, int type, unsigned char *answer, int anslen),
           (statp, dname, class_, type, answer, anslen))
OLD_RESOLV(int, res_nquery,
           (struct __res_state *statp, const char *dname, int class_, int type, unsigned char *answer, int anslen),
           (statp, dname, class_, type, answer, anslen))
OLD_RESOLV(int, dn_expand,
           (const unsigned char *msg, const unsigned char *eom, const unsigned char *src, char *dst, int dstsiz),
           (msg, eom, src, dst, dstsiz))
OLD_RESOLV(int, dn_skipname, (const unsigned char *comp_dn, const unsigned char *eom), (comp_dn, eom))
OLD_RESOLV(int, res_hnok, (const char *dn), (dn))
OLD_RESOLV(int, res_dnok, (const char *dn), (dn))

/* 2.34: a child started with posix_spawn closes every descriptor from
 * `from` on. glibc 2.34 and later do it themselves; on older ones each
 * descriptor open now at `from` or above gets its own close action (a
 * descriptor closed before the spawn is skipped by glibc: it reports only
 * descriptors out of range). One opened by another thread in between without
 * O_CLOEXEC would stay open in the child: the agent opens none that way. */
typedef int (*addclosefrom_fn)(posix_spawn_file_actions_t *, int);
EXPORT int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *actions, int from) {
  static addclosefrom_fn real;
  static int looked;
  if (!__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&real, (addclosefrom_fn)dlvsym(RTLD_NEXT, "posix_spawn_file_actions_addclosefrom_np", "GLIBC_2.34"),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  }
  addclosefrom_fn fn = __atomic_load_n(&real, __ATOMIC_RELAXED);
  if (fn != NULL) return fn(actions, from);
  if (from < 0) return EBADF;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) return errno;
  int rc = 0;
  struct dirent *e;
  while (rc == 0 && (e = readdir(dir)) != NULL) {
    char *end;
    long fd = strtol(e->d_name, &end, 10);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || *end != '\0' || fd < from || fd == dirfd(dir)) continue;
    rc = posix_spawn_file_actions_addclose(actions, (int)fd);
  }
  closedir(dir);
  return rc;
}

/* 2.36 */
EXPORT uint32_t arc4random(void) {
  uint32_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom((char *)&v + got, sizeof v - got, 0);
    if (n > 0) got += (size_t)n;
    else if (errno != EINTR) break;
  }
  return v;
}

/* 2.30: waits against CLOCK_MONOTONIC (std::condition_variable with
 * steady_clock) through the CLOCK_REALTIME wait of every glibc: the remaining
 * time is carried over to the other clock. A clock step during the wait can
 * make it end early, which callers of a timed wait must handle anyway. */
static struct timespec to_realtime(clockid_t clock, const struct timespec *abstime) {
  if (clock == CLOCK_REALTIME) return *abstime;
  struct timespec now_c, now_r, r;
  clock_gettime(clock, &now_c);
  clock_gettime(CLOCK_REALTIME, &now_r);
  int64_t left = (int64_t)(abstime->tv_sec - now_c.tv_sec) * 1000000000 + (abstime->tv_nsec - now_c.tv_nsec);
  if (left < 0) left = 0;
  int64_t at = (int64_t)now_r.tv_sec * 1000000000 + now_r.tv_nsec + left;
  r.tv_sec = at / 1000000000;
  r.tv_nsec = at % 1000000000;
  return r;
}
EXPORT int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                  const struct timespec *abstime) {
  struct timespec rt = to_realtime(clock, abstime);
  return pthread_cond_timedwait(cond, mutex, &rt);
}
EXPORT int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime) {
  struct timespec rt = to_realtime(clock, abstime);
  return pthread_mutex_timedlock(mutex, &rt);
}

/* 2.35: the unwinder of GCC 12 asks the dynamic linker for the object that
 * holds an address and its exception frame header; glibc 2.28 answers the
 * same question through dl_iterate_phdr. */
struct find_state {
  uintptr_t pc;
  struct dl_find_object *result;
  int found;
};
static int find_object(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  struct find_state *s = data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  void *eh = NULL;
  int contains = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *p = &info->dlpi_phdr[i];
    if (p->p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + p->p_vaddr, end = start + p->p_memsz;
      if (start < lo) lo = start;
      if (end > hi) hi = end;
      if (s->pc >= start && s->pc < end) contains = 1;
    } else if (p->p_type == PT_GNU_EH_FRAME) {
      eh = (void *)(info->dlpi_addr + p->p_vaddr);
    }
  }
  if (!contains) return 0;
  memset(s->result, 0, sizeof *s->result);
  s->result->dlfo_map_start = (void *)lo;
  s->result->dlfo_map_end = (void *)hi;
  s->result->dlfo_eh_frame = eh;
  Dl_info dli;
  struct link_map *map = NULL;
  if (dladdr1((void *)s->pc, &dli, (void **)&map, RTLD_DL_LINKMAP)) s->result->dlfo_link_map = map;
  s->found = 1;
  return 1;
}
EXPORT int _dl_find_object(void *pc, struct dl_find_object *result) {
  struct find_state s = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(find_object, &s);
  return s.found ? 0 : -1;
}

/* 2.34: __libc_start_main runs the program's constructors itself, and the
 * program's start code (crt1.o of glibc 2.34 and later) passes it no init
 * function. An older glibc runs only the init function it is given, so a
 * program linked against glibc 2.34 would start there without its own
 * constructors (its static objects left unconstructed). On an older glibc
 * the init function given here does what the start code of those releases
 * did: the program's DT_INIT, then its DT_INIT_ARRAY, each with argc, argv
 * and envp. (DT_PREINIT_ARRAY is run by the dynamic linker on every glibc;
 * the destructors by its exit handler.) */
typedef int (*main_fn)(int, char **, char **);
typedef void (*init_fn)(int, char **, char **);
typedef int (*start_main_fn)(main_fn, int, char **, init_fn, void (*)(void), void (*)(void), void *);

struct program {
  uintptr_t base;
  const ElfW(Dyn) *dynamic;
};
static int find_program(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  struct program *p = data;
  p->base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) p->dynamic = (const ElfW(Dyn) *)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  }
  return 1; /* the program is the first object listed */
}
static void run_program_constructors(int argc, char **argv, char **envp) {
  struct program p = {0, NULL};
  dl_iterate_phdr(find_program, &p);
  if (p.dynamic == NULL) return;
  uintptr_t init = 0, array = 0;
  size_t array_bytes = 0;
  for (const ElfW(Dyn) *d = p.dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_INIT) init = p.base + d->d_un.d_ptr;
    else if (d->d_tag == DT_INIT_ARRAY) array = p.base + d->d_un.d_ptr;
    else if (d->d_tag == DT_INIT_ARRAYSZ) array_bytes = d->d_un.d_val;
  }
  if (init != 0) ((init_fn)init)(argc, argv, envp);
  for (size_t i = 0; array != 0 && i < array_bytes / sizeof(init_fn); ++i) ((init_fn *)array)[i](argc, argv, envp);
}
EXPORT int __libc_start_main(main_fn main_, int argc, char **argv, init_fn init, void (*fini)(void),
                             void (*rtld_fini)(void), void *stack_end) {
  start_main_fn start = (start_main_fn)dlvsym(RTLD_NEXT, "__libc_start_main", "GLIBC_2.34");
  if (start == NULL) {
    start = (start_main_fn)dlvsym(RTLD_NEXT, "__libc_start_main", "GLIBC_2.2.5");
    if (init == NULL) init = run_program_constructors;
  }
  if (start == NULL) abort();
  return start(main_, argc, argv, init, fini, rtld_fini, stack_end);
}
