"""Reads an XLSX file with openpyxl in read-only mode, the way an import reader must: every cell
value of every worksheet. Prints one JSON line: cells read, seconds taken, peak RSS in KiB."""
import json
import resource
import sys
import time

import openpyxl

start = time.perf_counter()
book = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
cells = 0
for sheet in book.worksheets:
    for row in sheet.iter_rows(values_only=True):
        cells += sum(1 for value in row if value is not None)
book.close()
seconds = time.perf_counter() - start
print(json.dumps({"cells": cells, "seconds": seconds,
                  "peak_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
