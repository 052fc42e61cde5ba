// How the progress of the fits that R runs shows: the line redrawn in place,
// or plain lines (R/tarnfit.R chooses by where R's messages go).  R runs one
// call at a time on its own thread, the thread the engine prints from.
#include <Rcpp.h>

#include "progress/progress.h"

// lines: plain lines, at most one per TARNFIT_PROGRESS_INTERVAL seconds (1 by
// default), rather than the line redrawn in place.
// [[Rcpp::export(.set_progress_style)]]
void set_progress_style(bool lines) {
    tarnfit::set_progress_style(lines ? tarnfit::ProgressStyle::lines
                                      : tarnfit::ProgressStyle::redraw,
                                tarnfit::progress_line_interval());
}
