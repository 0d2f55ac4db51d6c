// The simulated kit's control API (quelbrin_sim.h), for the binding's tests. The kit is the
// very libwdapi1021.so that libquelbrin.so was loaded with, so what the tests plug is what
// the library sees.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using NUnit.Framework;

namespace Quelbrin.Tests
{
    [StructLayout(LayoutKind.Sequential)]
    public struct QsimModuleState
    {
        public int Plugged;
        public byte ClockCode, ClockValue, ClockParam;
        public int Level, Band;
        public byte InputType0, InputType1;
        public byte DioOutput;
        public byte StatusByte;
        public int FifoCount0, FifoCount1;
        public int Overrun0, Overrun1;
        public uint Count1, Count2;
        public byte Option, CountSel;
        public double SampleRate;
        public ulong Produced0, Produced1;
        public ulong Delivered0, Delivered1;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct QsimLogEntry
    {
        public uint Pipe, Length, Moved, Status;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)]
        public byte[] Bytes;
    }

    public static class Sim
    {
        private const string Kit = "libwdapi1021.so";

        public const int DirRead = 2;
        public const int FaultError = 1;
        public const int CmdDioRead = 0x10;
        public const int CmdTrigger = 0xA0;
        public const int PipeOut = 0x02;

        [DllImport(Kit)] public static extern void qsim_reset();
        [DllImport(Kit)] public static extern int qsim_wait_idle(int timeoutMs);
        [DllImport(Kit)] public static extern int qsim_configure(string text, StringBuilder error, int errorSize);
        [DllImport(Kit)] public static extern int qsim_modules([Out] int[] handles, int capacity);
        [DllImport(Kit)] public static extern int qsim_unplug(int module);
        [DllImport(Kit)] public static extern int qsim_state(int module, out QsimModuleState state);
        [DllImport(Kit)] public static extern int qsim_advance(int module, uint samplesPerChannel);
        [DllImport(Kit)] public static extern int qsim_set_dio_input(int module, byte value);
        [DllImport(Kit)] public static extern int qsim_force_status(int module, int statusByte);
        [DllImport(Kit)] public static extern int qsim_force_counts(int module, int count0, int count1);
        [DllImport(Kit)] public static extern int qsim_log_count(int module);
        [DllImport(Kit)] public static extern int qsim_log_get(int module, int index, out QsimLogEntry entry);
        [DllImport(Kit)] public static extern int qsim_fault(int module, int direction, int command, int fault,
                                                             int value, int skip);
        [DllImport(Kit)] public static extern void qsim_fail_init(uint status);
        [DllImport(Kit)] public static extern void qsim_fail_thread_start(int nth);
        [DllImport(Kit)] public static extern int qsim_live_threads();
        [DllImport(Kit)] public static extern int qsim_live_mutexes();

        /// <summary>Plugs the modules a QUELBRIN_SIM text describes, waits until the library
        /// has handled their arrival, and returns their handles.</summary>
        public static int[] Plug(string text)
        {
            var error = new StringBuilder(256);
            Assert.AreEqual(0, qsim_configure(text, error, error.Capacity), error.ToString());
            Assert.AreEqual(0, qsim_wait_idle(5000));
            return Modules();
        }

        /// <summary>The handles of the modules plugged now.</summary>
        public static int[] Modules()
        {
            var handles = new int[64];
            int n = qsim_modules(handles, handles.Length);
            Array.Resize(ref handles, n);
            return handles;
        }

        public static QsimModuleState State(int module)
        {
            QsimModuleState state;
            Assert.AreEqual(0, qsim_state(module, out state));
            return state;
        }

        /// <summary>Waits up to five seconds for the condition.</summary>
        public static void WaitFor(Func<bool> condition, string what)
        {
            for (int i = 0; i < 5000 && !condition(); ++i) Thread.Sleep(1);
            Assert.IsTrue(condition(), "timed out waiting until " + what);
        }
    }
}
