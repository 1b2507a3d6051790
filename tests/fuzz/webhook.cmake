# Webhook provider normalisers (webhook module).
talvo_fuzz(webhook_normalize DEPS talvo_webhook)
talvo_fuzz(webhook_signature DEPS talvo_webhook)
talvo_fuzz(webhook_sns DEPS talvo_webhook)
