/* The execution time-out check the engine calls now and then while it runs
   script code. The heap's user data, when given, starts with the check to ask. */
typedef struct {
  int (*timedOut)(void* udata);
} ys_duktape_heap_data;

int ys_duktape_timed_out(void* udata) {
  const ys_duktape_heap_data* data = (const ys_duktape_heap_data*)udata;
  return data && data->timedOut ? data->timedOut(udata) : 0;
}
