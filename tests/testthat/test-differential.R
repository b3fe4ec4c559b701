# Random cases over every tensor generic and function, each against base R on the same
# values (helper-differential.R). QUILLMERE_DIFFERENTIAL_SEED picks another seed and
# QUILLMERE_DIFFERENTIAL_SCALE multiplies the number of cases.

seed <- as.integer(Sys.getenv("QUILLMERE_DIFFERENTIAL_SEED", "20240607"))
scale <- as.numeric(Sys.getenv("QUILLMERE_DIFFERENTIAL_SCALE", "1"))
memory_before <- device_memory_state()
started <- proc.time()[["elapsed"]]
known <- integer()

for (family in names(dfz_families)) {
  test_that(sprintf("random %s cases give base R's answer", family), {
    report <- dfz_campaign(family, dfz_family_seed(seed, family), ceiling(dfz_families[[family]]$cases * scale))
    known <<- c(known, report$known)
    shown <- head(report$failures, 25)
    expect(length(report$failures) == 0,
           sprintf("%d of the %s cases differ from base R:\n%s%s", length(report$failures), family,
                   paste(shown, collapse = "\n"),
                   if (length(report$failures) > length(shown)) "\n  ..." else ""))
  })
}

test_that("the random cases give back every byte of device memory", {
  cases <- sum(ceiling(vapply(dfz_families, function(f) f$cases, 1) * scale))
  hits <- tapply(known, names(known), sum)
  cat(sprintf("\ndifferential fuzz: seed %d, %d cases in %.1f s; known deviations met: %s\n", seed, cases,
              proc.time()[["elapsed"]] - started,
              if (length(hits)) paste(sprintf("%s %d", names(hits), hits), collapse = ", ") else "none"))
  expect_memory_back(memory_before)
})
