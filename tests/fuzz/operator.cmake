# The metrics text that `status` reads from whatever answers on the metrics port.
talvo_fuzz(promparse DEPS talvo_promparse)
