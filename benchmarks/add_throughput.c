/* Peak double-precision add throughput of this machine: each thread runs
 * independent chains of vector additions (16 accumulators of 8 doubles, so
 * the add latency is hidden) for a fixed count; prints additions per second
 * summed over the threads.  Compiled by benchmarks/limits.py with -march=native.
 *
 *   add_throughput THREADS */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef double v8 __attribute__((vector_size(64)));

#define CHAINS 16 /* accumulators, below */
#define ROUNDS 20000000L

double sink[64]; /* printed at the end, so that nothing is dropped */

/* Sixteen named accumulators, so that all of them live in registers. */
#define ALL(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
#define DECLARE(c) v8 acc##c = step * (double)(c);
#define ADD(c) acc##c += step;
#define PIN(c) __asm__ volatile("" : "+v"(acc##c));
#define SUM(c) for (int u = 0; u < 8; ++u) s += acc##c[u];

static void* work(void* arg) {
  const v8 step = {1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9, 7e-9, 8e-9};
  ALL(DECLARE)
  for (long r = 0; r < ROUNDS; ++r) {
    ALL(ADD)
    /* Stops the compiler from merging rounds; costs no instruction. */
    ALL(PIN)
  }
  double s = 0.0;
  ALL(SUM)
  sink[(long)arg] = s;
  return NULL;
}

int main(int argc, char** argv) {
  const int threads = argc > 1 ? atoi(argv[1]) : 1;
  pthread_t t[64];
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < threads; ++i) pthread_create(&t[i], NULL, work, (void*)i);
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
  double total = 0.0;
  for (int i = 0; i < threads; ++i) total += sink[i];
  printf("%.6e\n", (double)threads * ROUNDS * CHAINS * 8 / seconds);
  fprintf(stderr, "checksum %g\n", total);
  return 0;
}
