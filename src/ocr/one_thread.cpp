// Tesseract's OpenMP regions, run on the calling thread.
//
// Recognition is single-threaded by design (see ocr.h), and libgomp with a
// thread limit of one still makes a team for every parallel region and ends
// it with a futex wake: Tesseract opens one per gate of every LSTM step,
// some 370,000 on a dense page, a sixth of its CPU time. These stand-ins are
// exported from the executable (the link options in CMakeLists.txt), so the
// library, opened later, binds to them ahead of libgomp. They run a region
// as a team of one does: the body once, every section in turn. Outside a
// team, libgomp's omp_get_thread_num and omp_get_num_threads say 0 and 1,
// which is what the body asks. Nothing else in a darv process uses OpenMP.

namespace {

// The sections of the innermost parallel sections region on this thread.
thread_local unsigned next_section = 1;
thread_local unsigned section_count = 0;

}  // namespace

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned /*num_threads*/, unsigned /*flags*/) {
  fn(data);
}

void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned /*num_threads*/, unsigned count,
                            unsigned /*flags*/) {
  const unsigned outer_next = next_section;
  const unsigned outer_count = section_count;
  next_section = 1;
  section_count = count;
  fn(data);
  next_section = outer_next;
  section_count = outer_count;
}

// The next section to run (numbered from 1), 0 when all have run.
unsigned GOMP_sections_next() { return next_section <= section_count ? next_section++ : 0; }

void GOMP_sections_end_nowait() {}

}  // extern "C"
