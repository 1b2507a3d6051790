talvo_fuzz(poll_response DEPS talvo_apiclient)
