/* A library with a call to a function that no library defines: loadable only with lazy
   binding. */
extern int unresolved_nowhere(void);

__attribute__((visibility("default"))) int unresolved_call(void) { return unresolved_nowhere(); }
