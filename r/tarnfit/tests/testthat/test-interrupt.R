# Ctrl-C (SIGINT) during a fit raises R's interrupt from inside the call, and
# the fit is not run on to its end first.

test_that("an interrupt stops a fit of either solver part-way", {
  skip_on_os("windows")
  script <- test_path("interrupt_fit.R")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  for (solver in c("passes", "settle")) {
    out <- system2(rscript, c("--vanilla", shQuote(script), solver), stdout = TRUE,
                   env = paste0("R_LIBS=", shQuote(libs)))
    words <- strsplit(trimws(out[length(out)]), " ")[[1L]]
    expect_identical(words[1L], "interrupted", label = solver)
    whole <- as.numeric(words[2L])
    part <- as.numeric(words[3L])
    # The signal comes at a third of the whole fit's time.
    expect_lt(part, 0.8 * whole, label = paste(solver, "interrupted fit's seconds"))
  }
})
