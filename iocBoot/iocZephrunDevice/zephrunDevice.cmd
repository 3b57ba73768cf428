# The link "sim" to the device at 127.0.0.1:502 (the demo's simulator): unit 1, every
# transaction within 2 s; what it polls; and the example database on it. Both start-up
# scripts of this directory read it after their registration.
ZPR_LinkConfigure sim 127.0.0.1 502 1 2
ZPR_PollConfigure sim 3 0 24 200
ZPR_PollConfigure sim 4 0 10 500
ZPR_PollConfigure sim 1 0 16 200
ZPR_PollConfigure sim 2 0 16 500

dbLoadRecords $(TOP)/db/zephrunExample.db "P=ZPR:,L=sim"
